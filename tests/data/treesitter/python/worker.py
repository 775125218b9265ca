import os, pkg.sub.mod as m
from .util import render as r, other
class Worker(Base):
    def run(self):
        self.log.info(render(x), os.sep)

    @property
    def name(self):
        """The worker's name.

        Derived from the class.
        """
        return type(self).__name__

    def _reset(self, count: int = 0):
        total: int = 0
        for item in self.items:
            if item.ready:
                total += item.size
        return total

    def __init__(self):
        self.items = []


MAX_RETRIES = 3
DEBUG = True
timeout: int = 5
_PRIVATE_LIMIT = 10
a, B_C = 1, 2
cfg = {"mode": fast}


class Config:
    r'''Settings of a worker.'''

    retries: int = 3
    LIMIT_X = 3

    def load(self, path):
        with open(path) as fh:
            data = fh.read()
        handlers = {"save": self.on_save}
        return parse(data).strip()


def f():
    def f():
        pass
    return f


def f():
    def unique_inner():
        pass


from a.b import *
from . import x
from ..pkg.mod import y
import os.path
