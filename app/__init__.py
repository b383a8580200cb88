# Package initializer of the host application (outside this system; see
# host/README.md). Before `utils` reads plyer, the host adds the plyer members
# that the installed plyer lacks.
import plyer_supplement  # noqa: F401
