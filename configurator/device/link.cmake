# The device link: one LimiterDevice per device, over Qt Bluetooth.
add_library(zyr_device_link STATIC
  ${CMAKE_CURRENT_LIST_DIR}/limiterdevice.h
  ${CMAKE_CURRENT_LIST_DIR}/limiterdevice.cpp)
target_include_directories(zyr_device_link PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(zyr_device_link PUBLIC zyr_device_records zyr_device_advert Qt6::Core Qt6::Bluetooth
                      PRIVATE zyr_warnings)
set_target_properties(zyr_device_link PROPERTIES AUTOMOC ON POSITION_INDEPENDENT_CODE ON)
# Testing builds: the Qt Bluetooth debug switch and shorter link time-outs (ZYR_TEST_*).
target_compile_definitions(zyr_device_link PRIVATE $<$<BOOL:${ZYR_TESTING_HOOKS}>:ZYR_TESTING_HOOKS=1>)
