class Thread:
    def join(self, timeout=None):
        return timeout
