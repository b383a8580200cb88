# Screen modules; this folder is put first on the module search path by utils.
