"""Small PyTorch layers for feature-weighted regression models."""

__version__ = "0.1.0"
