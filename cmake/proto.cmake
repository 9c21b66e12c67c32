# sl_grpc_proto_library(target PROTO <path relative to src/>)
# Generates the messages and gRPC stubs of one .proto file into a library.
# The generated headers are reached by the proto's own path, e.g.
# "signal/proto/signalexchange.pb.h".
function(sl_grpc_proto_library target)
  cmake_parse_arguments(P "" "PROTO" "" ${ARGN})
  find_package(Protobuf REQUIRED)
  find_package(gRPC CONFIG REQUIRED)
  find_program(SL_GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)
  get_filename_component(_dir ${P_PROTO} DIRECTORY)
  get_filename_component(_name ${P_PROTO} NAME_WE)
  set(_gen ${CMAKE_CURRENT_BINARY_DIR}/gen)
  set(_out ${_gen}/${_dir})
  file(MAKE_DIRECTORY ${_out})
  add_custom_command(
    OUTPUT ${_out}/${_name}.pb.cc ${_out}/${_name}.pb.h ${_out}/${_name}.grpc.pb.cc ${_out}/${_name}.grpc.pb.h
    COMMAND protobuf::protoc
            -I ${PROJECT_SOURCE_DIR}/src
            -I ${Protobuf_INCLUDE_DIRS}
            --cpp_out=${_gen}
            --grpc_out=${_gen}
            --plugin=protoc-gen-grpc=${SL_GRPC_CPP_PLUGIN}
            ${P_PROTO}
    DEPENDS ${PROJECT_SOURCE_DIR}/src/${P_PROTO}
    COMMENT "Generating ${_name} protocol code"
    VERBATIM)
  add_library(${target} STATIC ${_out}/${_name}.pb.cc ${_out}/${_name}.grpc.pb.cc)
  # Generated code is not ours to keep warning-clean.
  set_source_files_properties(${_out}/${_name}.pb.cc ${_out}/${_name}.grpc.pb.cc PROPERTIES COMPILE_OPTIONS "-w")
  target_include_directories(${target} SYSTEM PUBLIC ${_gen})
  target_link_libraries(${target} PUBLIC protobuf::libprotobuf gRPC::grpc++)
endfunction()
