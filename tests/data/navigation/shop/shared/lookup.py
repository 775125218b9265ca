def lookup(key):
    return key
