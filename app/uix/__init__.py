# Package of the application's views (its initializer belongs to the host).
