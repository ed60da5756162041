"""One module per service; each registers its entries with the decorators of registry."""
