def ok(a):
    return helper(a)


def broken(:
    pass


class Survivor:
    def method(self):
        return 1
