def _data_helper():
    return 1
