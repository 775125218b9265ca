def test_many():
    pass
