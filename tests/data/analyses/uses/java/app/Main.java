package app;

class Main {
    int run() {
        Parser p = new Parser();
        return p.parse();
    }
}
