"""Loads the gesture engine and prints what it offers."""
import gestrix  # noqa: F401

print("gestrix loaded from", gestrix.__file__)
