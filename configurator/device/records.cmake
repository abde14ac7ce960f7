# Device records and the GATT map.
add_library(zyr_device_records STATIC
  ${CMAKE_CURRENT_LIST_DIR}/devicerecords.h
  ${CMAKE_CURRENT_LIST_DIR}/devicerecords.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gattmap.h
  ${CMAKE_CURRENT_LIST_DIR}/gattmap.cpp)
target_include_directories(zyr_device_records PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(zyr_device_records PUBLIC Qt6::Core Qt6::Bluetooth PRIVATE zyr_warnings)
set_target_properties(zyr_device_records PROPERTIES AUTOMOC OFF AUTOUIC OFF AUTORCC OFF POSITION_INDEPENDENT_CODE ON)
# Coverage for the device record fuzzer (tests/device_records/fuzz).
if(ZYR_BUILD_FUZZERS AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  target_compile_options(zyr_device_records PRIVATE -fsanitize=fuzzer-no-link)
endif()
