def legacy_entry():
    value = 1
    return value


def other():
    return legacy_entry()
