class _Memory:
    def _store(self, key):
        return key

    def put(self, key):
        return self._store(key)


class _Disk:
    def _store(self, key):
        return key

    def _get_size(self):
        return 0

    size = property(_get_size)

    def put(self, key):
        return self._store(key)


def run():
    return _Memory().put(1) + _Disk().put(2)


def _never_called():
    return 0
