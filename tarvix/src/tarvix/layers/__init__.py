from tarvix.layers.dropout import DropoutLayer
from tarvix.layers.general import PytorchGeneralXMV
from tarvix.layers.weighted import WeightedLayer

__all__ = ["DropoutLayer", "PytorchGeneralXMV", "WeightedLayer"]
