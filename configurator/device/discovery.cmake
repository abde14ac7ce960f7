# Advertised state, BLE scanner, device lists and the battery cell delegate.

# Decoding of the advertised state; the device link embeds it, so it needs nothing of the link.
add_library(zyr_device_advert STATIC
  ${CMAKE_CURRENT_LIST_DIR}/advertisedstate.cpp
  ${CMAKE_CURRENT_LIST_DIR}/advertisedstate.h)
target_include_directories(zyr_device_advert PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(zyr_device_advert PUBLIC Qt6::Core Qt6::Bluetooth PRIVATE zyr_warnings)
# Coverage for the advertisement fuzzer (tests/device_discovery/fuzz).
if(ZYR_BUILD_FUZZERS AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  target_compile_options(zyr_device_advert PRIVATE -fsanitize=fuzzer-no-link)
endif()

# The scan: an agent on its own thread over the BlueZ watcher, and its GUI-thread front.
add_library(zyr_device_scanner STATIC
  ${CMAKE_CURRENT_LIST_DIR}/bluetoothdevicediscoveryagent_uwp.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bluetoothdevicediscoveryagent_uwp.h
  ${CMAKE_CURRENT_LIST_DIR}/bluetoothdiscovery.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bluetoothdiscovery.h)
target_include_directories(zyr_device_scanner PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(zyr_device_scanner PUBLIC Qt6::Core Qt6::Bluetooth
                      PRIVATE zyr_platform_bluez zyr_warnings)
# Testing builds: a shorter memory for silent addresses (ZYR_TEST_SCAN_FORGET_MS).
target_compile_definitions(zyr_device_scanner PRIVATE $<$<BOOL:${ZYR_TESTING_HOOKS}>:ZYR_TESTING_HOOKS=1>)

# The two device lists; each row shares a LimiterDevice of the device link.
if(TARGET zyr_device_link)
  add_library(zyr_device_discovery STATIC
    ${CMAKE_CURRENT_LIST_DIR}/advertiseddevicelistmodel.cpp
    ${CMAKE_CURRENT_LIST_DIR}/advertiseddevicelistmodel.h
    ${CMAKE_CURRENT_LIST_DIR}/bluetoothdevicemodel.cpp
    ${CMAKE_CURRENT_LIST_DIR}/bluetoothdevicemodel.h
    ${CMAKE_CURRENT_LIST_DIR}/bluetoothfsrloggermodel.cpp
    ${CMAKE_CURRENT_LIST_DIR}/bluetoothfsrloggermodel.h)
  target_include_directories(zyr_device_discovery PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(zyr_device_discovery
    PUBLIC zyr_device_scanner zyr_device_link zyr_device_advert Qt6::Core Qt6::Gui Qt6::Bluetooth
    PRIVATE zyr_warnings)
endif()

# The battery cell of the limiter list.
add_library(zyr_device_widgets STATIC
  ${CMAKE_CURRENT_LIST_DIR}/progressbardelegate.cpp
  ${CMAKE_CURRENT_LIST_DIR}/progressbardelegate.h
  ${CMAKE_CURRENT_LIST_DIR}/progressbarfsrloggerdelegate.h)
target_include_directories(zyr_device_widgets PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(zyr_device_widgets PUBLIC Qt6::Widgets PRIVATE zyr_warnings)

# Everything the main window needs of the scan and the lists.
if(TARGET zyr_device_discovery)
  add_library(zyr_device_lists INTERFACE)
  target_link_libraries(zyr_device_lists INTERFACE zyr_device_discovery zyr_device_widgets)
endif()
