# Every third-party library is located once here so that the folders below only link targets.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(CURL REQUIRED)
find_package(LibArchive REQUIRED)
find_package(date CONFIG REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)

pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
pkg_check_modules(SECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)

find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(velmar_asio INTERFACE)
target_include_directories(velmar_asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
target_compile_definitions(velmar_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(velmar_asio INTERFACE Threads::Threads)
add_library(velmar::asio ALIAS velmar_asio)

# The desktop layer (launcher/shell, launcher/app) and its tests.
find_package(Qt6 6.4 REQUIRED COMPONENTS Core Gui Widgets Network DBus WebEngineCore WebEngineWidgets WebChannel)
