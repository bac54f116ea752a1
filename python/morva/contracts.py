"""Parameter contract handed to the native engine.

The engine reads a ``Params`` object by attribute: the ecology scalars and
tensors, the eight genetics tensors and the ``custom_slots`` dict. Any object
with those attributes serves; this class is the plain record the package uses.
"""


class Params:
    """Plain attribute record of one population's parameters."""

    def __init__(self, **fields):
        self.__dict__.update(fields)

    def __repr__(self):
        names = ", ".join(sorted(self.__dict__))
        return f"Params({names})"
