package com.example.shop;

import java.util.List;
import java.util.Map;
import static java.util.Objects.requireNonNull;

/**
 * Places and looks up orders.
 *
 * @author shop team
 */
@Service
public class OrderService implements Lookup<Order> {
    private final Map<String, Order> orders;
    public static final int LIMIT = 10;
    String region;

    /** Creates the service. */
    public OrderService(Map<String, Order> orders) {
        this.orders = requireNonNull(orders);
    }

    // Not a doc comment.
    /** Finds one order. */
    @Override
    public Order find(String id) {
        return orders.get(id);
    }

    /** Lists the open orders. */
    public List<Order> open() {
        List<Order> result = new ArrayList<>();
        for (Order o : orders.values()) {
            if (o.isOpen()) {
                result.add(o);
            }
        }
        System.out.println(result.size());
        return result;
    }

    @Audit(note = "public")
    private void purge() {
        run();
    }
}

interface Lookup<T> {
    T find(String id);
}

enum Status { OPEN, CLOSED }

@interface Audit {
    String note();
}
