"""Fake of python-for-android's `android` module."""
import fakebridge

api_version = fakebridge.values.get("android.api_version", 33)
