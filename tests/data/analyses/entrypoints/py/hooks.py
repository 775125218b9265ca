import enum


class Color(enum.Enum):
    RED = 1

    @classmethod
    def _missing_(cls, value):
        return cls.RED

    def _generate_next_value_(name, start, count, last_values):
        return name


class Table:
    def _repr_html_(self):
        return "<table/>"

    def __len__(self):
        return 0


def _really_unused():
    return 0
