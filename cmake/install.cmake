# After `cmake --install`, a host writes find_package(nuvpc) and links nuvpc::octree.
include(CMakePackageConfigHelpers)

set(package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/nuvpc)
install(TARGETS nuvpc_base nuvpc_octree EXPORT nuvpc)
install(DIRECTORY include/nuvpc TYPE INCLUDE)
# The public headers need only the standard library, so the targets are the whole configuration.
install(EXPORT nuvpc NAMESPACE nuvpc:: FILE nuvpcConfig.cmake DESTINATION ${package_dir})
write_basic_package_version_file(nuvpcConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/nuvpcConfigVersion.cmake DESTINATION ${package_dir})
