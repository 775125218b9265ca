LIMIT = 10


def _check(n):
    return n < LIMIT


def run():
    return _check(3)
