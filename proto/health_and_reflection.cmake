# Tavrin's health checking service and server reflection. Included right
# after the Tavrin target.
#
# The health service is Tavrin's own (service/HealthService), served on the
# server's completion queues beside Zelvor; its messages and its generated
# asynchronous service come from the system's collection of gRPC's own
# schemas. Reflection is the system's gRPC library; it describes the health
# service from the descriptor those messages register.
set(GRPC_PROTO_HINTS "")
foreach(prefix ${CMAKE_SYSTEM_PREFIX_PATH})
  list(APPEND GRPC_PROTO_HINTS ${prefix}/share/grpc-proto)
endforeach()
find_path(GRPC_PROTO_DIR grpc/health/v1/health.proto PATHS ${GRPC_PROTO_HINTS} REQUIRED)
set(HEALTH_PROTO ${GRPC_PROTO_DIR}/grpc/health/v1/health.proto)
set(HEALTH_GEN ${GEN_DIR}/grpc/health/v1)
set(HEALTH_SRCS ${HEALTH_GEN}/health.pb.cc ${HEALTH_GEN}/health.grpc.pb.cc)
add_custom_command(
  OUTPUT ${HEALTH_SRCS} ${HEALTH_GEN}/health.pb.h ${HEALTH_GEN}/health.grpc.pb.h
  COMMAND protobuf::protoc
  ARGS --proto_path=${GRPC_PROTO_DIR}
       --cpp_out=${GEN_DIR}
       --grpc_out=${GEN_DIR}
       --plugin=protoc-gen-grpc=$<TARGET_FILE:gRPC::grpc_cpp_plugin>
       ${HEALTH_PROTO}
  DEPENDS ${HEALTH_PROTO}
  COMMENT "Generating the health checking messages and service")
add_library(health_proto STATIC ${HEALTH_SRCS})
target_include_directories(health_proto PUBLIC ${GEN_DIR})
target_link_libraries(health_proto PUBLIC gRPC::grpc++ protobuf::libprotobuf)
# Generated code is not ours to keep warning-free.
target_compile_options(health_proto PRIVATE -w)

# The handlers of grpc.health.v1.Health and the statuses they answer with.
add_library(kvhealth STATIC service/HealthService.cpp service/HealthStatus.cpp service/StoreHealth.cpp)
target_include_directories(kvhealth PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(kvhealth PUBLIC health_proto kvstore)

# The health messages register their descriptor only from an object that is
# linked in; kvhealth uses them, so they are.
target_link_libraries(Tavrin PRIVATE kvhealth gRPC::grpc++_reflection)
