<?php
class Page {
    public function title($text) {
        return Utils::substr($text, 1) . Utils::substr($text, 2);
    }
}
