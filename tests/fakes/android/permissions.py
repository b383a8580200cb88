"""Fake of python-for-android's `android.permissions`."""
from fakebridge import calls, values


class Permission:
    WRITE_EXTERNAL_STORAGE = "android.permission.WRITE_EXTERNAL_STORAGE"


def check_permission(permission):
    calls.append(("check_permission", (permission,), {}))
    return values.get("check_permission()", False)


def request_permissions(permissions, callback=None):
    calls.append(("request_permissions", (permissions, callback), {}))
    granted = values.get("request_permissions()", [True] * len(permissions))
    if callback is not None:
        callback(permissions, granted)


