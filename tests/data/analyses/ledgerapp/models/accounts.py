from services.invoice import format_total


def post_entry(account, amount):
    line = format_total(amount, "EUR")
    return record_line(account, line)


def record_line(account, line):
    return (account, line)
