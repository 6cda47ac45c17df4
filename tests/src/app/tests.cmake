# These tests start the program itself.
add_dependencies(${exe} parlivo)
