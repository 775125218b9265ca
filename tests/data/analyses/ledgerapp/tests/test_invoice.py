from services.invoice import create_invoice


def test_create_invoice():
    result = create_invoice("acme", 10)
    assert result["customer"] == "acme"


def test_total_text():
    assert create_invoice("acme", 2)["total"] == "2.00 EUR"
