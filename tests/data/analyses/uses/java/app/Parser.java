package app;

class Parser {
    int parse() {
        return 0;
    }
}
