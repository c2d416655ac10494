# The executable as a user runs it, and the card's launcher in front of it.
quorvane_add_test(commands_test SOURCES commands/executable_test.cpp)
add_dependencies(commands_test quorvane)
