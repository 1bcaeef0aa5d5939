# The SIP message rows that compare our parser and serializer with Debian's
# sofia-sip. Benchmark program only: the product never links the peer.
find_package(PkgConfig REQUIRED)
pkg_check_modules(SOFIA_SIP REQUIRED IMPORTED_TARGET sofia-sip-ua)
target_sources(velmora_bench PRIVATE ${PROJECT_SOURCE_DIR}/foundation/bench/peer/SipMessageSofiaBench.cpp)
target_link_libraries(velmora_bench PRIVATE PkgConfig::SOFIA_SIP)
