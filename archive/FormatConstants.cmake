# Turns archive/format_constants.json into the header archive/FormatConstants.h
# at configure time, so that no value of the file is ever copied by hand. The
# file is a configure dependency: changing it re-runs the generation.

# _zn_hex_bytes(<out> <hex text>): "a1b2..." -> "0xA1, 0xB2, ...", 16 bytes to a line
function(_zn_hex_bytes out hex)
    string(TOUPPER "${hex}" hex)
    string(LENGTH "${hex}" digits)
    set(text "")
    set(at 0)
    while(at LESS digits)
        string(SUBSTRING "${hex}" ${at} 32 line)
        string(REGEX REPLACE "([0-9A-F][0-9A-F])" "0x\\1, " line "${line}")
        string(STRIP "${line}" line)
        string(APPEND text "\n    ${line}")
        math(EXPR at "${at} + 32")
    endwhile()
    set(${out} "${text}\n" PARENT_SCOPE)
endfunction()

# zn_format_constants_header(<json file> <header to write>)
function(zn_format_constants_header json_file header)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${json_file})
    file(READ ${json_file} json)

    string(JSON rows LENGTH "${json}" name_hash mixing_table)
    if(NOT rows EQUAL 5)
        message(FATAL_ERROR "${json_file}: the mixing table has ${rows} rows, not 5")
    endif()
    set(table "")
    foreach(r RANGE 4)
        string(JSON count LENGTH "${json}" name_hash mixing_table ${r})
        if(NOT count EQUAL 256)
            message(FATAL_ERROR "${json_file}: mixing table row ${r} has ${count} words, not 256")
        endif()
        string(APPEND table "    {")
        math(EXPR last "${count} - 1")
        foreach(i RANGE ${last})
            string(JSON word GET "${json}" name_hash mixing_table ${r} ${i})
            math(EXPR column "${i} % 8")
            if(column EQUAL 0)
                string(APPEND table "\n        ")
            else()
                string(APPEND table " ")
            endif()
            string(APPEND table "${word}u,")
        endforeach()
        string(APPEND table "\n    },\n")
    endforeach()

    string(JSON seed GET "${json}" seed)
    string(JSON hash_start_1 GET "${json}" name_hash hash_start_1)
    string(JSON hash_start_2 GET "${json}" name_hash hash_start_2)
    string(JSON key_update GET "${json}" name_hash key_update)
    string(JSON hash_table_key GET "${json}" table_keys hash_table)
    string(JSON block_table_key GET "${json}" table_keys block_table)
    string(JSON digest_filler GET "${json}" signature digest_filler)
    string(JSON digest_marker GET "${json}" signature digest_marker)
    string(JSON modulus_hex GET "${json}" signature public_modulus)
    string(JSON exponent_hex GET "${json}" signature public_exponent)
    string(JSON random_seed GET "${json}" big_number random_seed)
    string(JSON random_multiplier GET "${json}" big_number random_multiplier)
    string(LENGTH "${modulus_hex}" modulus_digits)
    string(LENGTH "${exponent_hex}" exponent_digits)
    if(NOT modulus_digits EQUAL 512 OR NOT exponent_digits EQUAL 8)
        message(FATAL_ERROR "${json_file}: the public key is not a 256-byte modulus and a 4-byte exponent")
    endif()
    _zn_hex_bytes(modulus "${modulus_hex}")
    _zn_hex_bytes(exponent "${exponent_hex}")

    file(CONFIGURE OUTPUT ${header} @ONLY CONTENT [=[
// The archive format's fixed values, generated at configure time from
// archive/format_constants.json, whose values come from the seed
// "@seed@"
// (tools/gen_format_constants.py --check derives them again). Do not edit.
//
// Plain constant data; any thread may read it.
#pragma once

#include <cstdint>

namespace Corvanth::Dunvex::Format {

// Name hash and table cipher: rows 0 to 3 of the mixing table serve hash types
// 0 to 3, row 4 the cipher.
inline constexpr std::uint32_t kMixingTable[5][256] = {
@table@};
inline constexpr std::uint32_t kHashStart1 = @hash_start_1@u;
// Also the cipher's accumulator start.
inline constexpr std::uint32_t kHashStart2 = @hash_start_2@u;
inline constexpr std::uint32_t kKeyUpdate = @key_update@u;
inline constexpr std::uint32_t kHashTableKey = @hash_table_key@u;
inline constexpr std::uint32_t kBlockTableKey = @block_table_key@u;

// Padded digest of a signature: filler bytes, the marker as the top byte.
inline constexpr std::uint8_t kDigestFiller = @digest_filler@;
inline constexpr std::uint8_t kDigestMarker = @digest_marker@;

// The built-in signature key's public half, least significant byte first.
inline constexpr std::uint8_t kBuiltinModulus[256] = {@modulus@};
inline constexpr std::uint8_t kBuiltinExponent[4] = {@exponent@};

// The big-number random generator's default seed and multiplier (odd).
inline constexpr std::uint64_t kRandomSeed = @random_seed@u;
inline constexpr std::uint64_t kRandomMultiplier = @random_multiplier@u;

}  // namespace Corvanth::Dunvex::Format
]=])
endfunction()
