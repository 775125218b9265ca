"""Shortcuts."""
import os

from django.db import models
from .db.models import Model


def get(request):
    return Model()
