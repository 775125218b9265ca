package box;

public class ListBox {
    private class Itr {
        Itr() {}

        int next() {
            return 0;
        }
    }

    private static class Unused {}

    public int first() {
        Itr it = new Itr();
        removeRange(0);
        return it.next();
    }

    private void removeRange(int from) {}
}
