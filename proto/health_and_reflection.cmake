# Tavrin's standard health checking service and server reflection, both from
# the system's gRPC libraries. Included right after the Tavrin target.
#
# gRPC's built-in health service answers without a descriptor, so Tavrin
# compiles in the messages of its schema, from the system's collection of
# gRPC's own schemas, to let reflection describe it too. They are linked as
# sources: nothing calls them, they only register.
set(GRPC_PROTO_HINTS "")
foreach(prefix ${CMAKE_SYSTEM_PREFIX_PATH})
  list(APPEND GRPC_PROTO_HINTS ${prefix}/share/grpc-proto)
endforeach()
find_path(GRPC_PROTO_DIR grpc/health/v1/health.proto PATHS ${GRPC_PROTO_HINTS} REQUIRED)
set(HEALTH_PROTO ${GRPC_PROTO_DIR}/grpc/health/v1/health.proto)
set(HEALTH_SRC ${GEN_DIR}/grpc/health/v1/health.pb.cc)
add_custom_command(
  OUTPUT ${HEALTH_SRC} ${GEN_DIR}/grpc/health/v1/health.pb.h
  COMMAND protobuf::protoc
  ARGS --proto_path=${GRPC_PROTO_DIR} --cpp_out=${GEN_DIR} ${HEALTH_PROTO}
  DEPENDS ${HEALTH_PROTO}
  COMMENT "Generating the health checking messages")
# Generated code is not ours to keep warning-free.
set_source_files_properties(${HEALTH_SRC} PROPERTIES COMPILE_OPTIONS -w)

target_sources(Tavrin PRIVATE ${HEALTH_SRC})
target_link_libraries(Tavrin PRIVATE gRPC::grpc++_reflection)
