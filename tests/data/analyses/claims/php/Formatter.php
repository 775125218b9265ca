<?php
class HtmlFormatter {
    private function addRow($row) {
        return $row;
    }

    public function render($rows) {
        foreach ($rows as $r) {
            $this->addRow($r);
        }
    }
}
