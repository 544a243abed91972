# Host audio output: the host library plays sound through OpenAL Soft.

find_package(OpenAL REQUIRED)
target_link_libraries(brackenfold_host PUBLIC OpenAL::OpenAL)
