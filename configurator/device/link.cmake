# The device link: one LimiterDevice per device, over Qt Bluetooth.
add_library(zyr_device_link STATIC
  ${CMAKE_CURRENT_LIST_DIR}/limiterdevice.h
  ${CMAKE_CURRENT_LIST_DIR}/limiterdevice.cpp)
target_include_directories(zyr_device_link PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(zyr_device_link PUBLIC zyr_device_records zyr_device_advert zyr_device_linkcloser Qt6::Core Qt6::Bluetooth
                      PRIVATE zyr_warnings)
set_target_properties(zyr_device_link PROPERTIES AUTOMOC ON POSITION_INDEPENDENT_CODE ON)
# Testing builds: the Qt Bluetooth debug switch and shorter link time-outs (ZYR_TEST_*).
target_compile_definitions(zyr_device_link PRIVATE $<$<BOOL:${ZYR_TESTING_HOOKS}>:ZYR_TESTING_HOOKS=1>)

# The links that their owners let go of, until BlueZ has ended them; shared by the device link
# and the firmware update's own links.
add_library(zyr_device_linkcloser STATIC
  ${CMAKE_CURRENT_LIST_DIR}/linkcloser.h
  ${CMAKE_CURRENT_LIST_DIR}/linkcloser.cpp)
target_include_directories(zyr_device_linkcloser PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(zyr_device_linkcloser PUBLIC Qt6::Core Qt6::Bluetooth PRIVATE zyr_warnings)
set_target_properties(zyr_device_linkcloser PROPERTIES AUTOMOC ON POSITION_INDEPENDENT_CODE ON)
# Testing builds: the exit wait (ZYR_TEST_EXIT_LINK_WAIT_MS).
target_compile_definitions(zyr_device_linkcloser PRIVATE $<$<BOOL:${ZYR_TESTING_HOOKS}>:ZYR_TESTING_HOOKS=1>)
