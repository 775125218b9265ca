<?php
class Utils {
    public static function substr($text, $start) {
        return mb_substr($text, $start);
    }
}
