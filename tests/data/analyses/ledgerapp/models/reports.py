def summarize_sales(entries, period):
    total = 0
    count = 0
    for entry in entries:
        if entry.period == period:
            total += entry.amount
            count += 1
    return total, count


def summarize_costs(entries, period):
    total = 0
    count = 0
    for entry in entries:
        if entry.period == period:
            total += entry.amount
            count += 1
    return total, count


def _private_report(entries):
    return len(entries)


def main():
    return _private_report([])
