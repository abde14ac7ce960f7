# Advertised state, BLE scanner, device lists and the battery cell delegate.

# Decoding of the advertised state; the device link embeds it, so it needs nothing of the link.
add_library(zyr_device_advert STATIC
  ${CMAKE_CURRENT_LIST_DIR}/advertisedstate.cpp
  ${CMAKE_CURRENT_LIST_DIR}/advertisedstate.h)
target_include_directories(zyr_device_advert PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(zyr_device_advert PUBLIC Qt6::Core Qt6::Bluetooth PRIVATE zyr_warnings)

# The scan: an agent on its own thread over the BlueZ watcher, and its GUI-thread front.
add_library(zyr_device_scanner STATIC
  ${CMAKE_CURRENT_LIST_DIR}/bluetoothdevicediscoveryagent_uwp.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bluetoothdevicediscoveryagent_uwp.h
  ${CMAKE_CURRENT_LIST_DIR}/bluetoothdiscovery.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bluetoothdiscovery.h)
target_include_directories(zyr_device_scanner PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(zyr_device_scanner PUBLIC Qt6::Core Qt6::Bluetooth
                      PRIVATE zyr_platform_bluez zyr_warnings)
