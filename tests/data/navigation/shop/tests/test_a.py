from app.services.orders import place_order


def test_user():
    assert place_order("ann") == "ann"
