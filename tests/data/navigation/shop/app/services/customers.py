"""Customers of the shop."""


class CustomerService:
    """Finds customers."""

    def get_customer(self, name):
        return find_customer(name)

    def _audit(self):
        return find_customer("audit")


def find_customer(name):
    return lookup(name)


def lookup(name):
    return name.strip()
