"""Version of the host application; the shipped data lies beside this file."""
__version__ = "3.0.0"
