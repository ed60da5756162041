"""Korvane server simulator."""
