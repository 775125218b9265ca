from models.accounts import post_entry


def create_invoice(customer, amount):
    total = format_total(amount, "EUR")
    post_entry(customer, amount)
    return {"customer": customer, "total": total}


def format_total(amount, currency):
    return f"{amount:.2f} {currency}"


def unused_public(value):
    return value * 2


def _unused_helper(value):
    return value + 1
