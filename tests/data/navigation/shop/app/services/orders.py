from app.services.customers import find_customer, lookup


def place_order(name):
    customer = find_customer(name)
    return customer


def cancel_order(name):
    return lookup(name)
