# Voice activity detection (SileroVAD) and chunk packing (VADSegments).
add_library(vocanta_vad STATIC
    ${CMAKE_CURRENT_SOURCE_DIR}/silero_vad.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/vad_segments.cc)
target_link_libraries(vocanta_vad PUBLIC vocanta_silero vocanta_crypto nlohmann_json::nlohmann_json)

vocanta_test(vad_segments_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/vad_segments_test.cc
             LIBS vocanta_vad)
vocanta_test(silero_vad_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/silero_vad_test.cc
             LIBS vocanta_vad vocanta_whisper onnx_proto)
add_dependencies(silero_vad_test silero_model)
