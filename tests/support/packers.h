// Bytes packed as gzip, bzip2 and compress pack them, for the tests of packed input files.
#pragma once

#include <bzlib.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

// One gzip member holding the parts one after another, each ended by a full flush: a
// reader that stops after a part never has to look at the bytes packed after it. Without
// finish the member is left open after the last part (its end and trailer not written).
inline std::string gzip_pack_parts(const std::vector<std::string>& parts, bool finish = true) {
  z_stream z;
  std::memset(&z, 0, sizeof z);
  deflateInit2(&z, 6, Z_DEFLATED, MAX_WBITS + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out;
  unsigned char chunk[1 << 16];
  for (size_t i = 0; i < parts.size(); ++i) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(parts[i].data()));
    z.avail_in = static_cast<uInt>(parts[i].size());
    const int flush = i + 1 == parts.size() && finish ? Z_FINISH : Z_FULL_FLUSH;
    int r;
    do {
      z.next_out = chunk;
      z.avail_out = sizeof chunk;
      r = deflate(&z, flush);
      out.append(reinterpret_cast<const char*>(chunk), sizeof chunk - z.avail_out);
    } while (z.avail_out == 0 || (flush == Z_FINISH && r != Z_STREAM_END));
  }
  deflateEnd(&z);
  return out;
}

inline std::string gzip_pack(const std::string& in) { return gzip_pack_parts({in}); }

inline std::string bzip2_pack(const std::string& in) {
  std::string out(in.size() + in.size() / 100 + 600, '\0');
  unsigned len = static_cast<unsigned>(out.size());
  EXPECT_EQ(BZ2_bzBuffToBuffCompress(&out[0], &len, const_cast<char*>(in.data()), static_cast<unsigned>(in.size()),
                                     9, 0, 0),
            BZ_OK);
  out.resize(len);
  return out;
}

// bytes as the compress program packs them: block mode, codes of 9 up to maxbits (10 or
// more) bits least significant bit first in groups of eight codes, a group ended by each
// change of width and by the clear code sent whenever the table is full. Written here from
// the format's description; the library's own reader of ".Z" files checks it.
inline std::string lzw_pack(const std::string& in, int maxbits) {
  std::string bytes;
  uint64_t pos = 0, group = 0;
  int nbits = 9;
  long free_ent = 257;
  auto put = [&](long code) {
    for (int i = 0; i < nbits; ++i, ++pos) {
      if (pos / 8 >= bytes.size()) bytes.push_back(0);
      if ((code >> i) & 1) bytes[pos / 8] = static_cast<char>(bytes[pos / 8] | (1 << (pos % 8)));
    }
  };
  auto end_group = [&] {
    const uint64_t g = static_cast<uint64_t>(nbits) * 8;
    pos = group + (pos - group + g - 1) / g * g;
    group = pos;
    bytes.resize((pos + 7) / 8, 0);
  };
  std::map<std::pair<long, unsigned char>, long> table;
  long ent = static_cast<unsigned char>(in[0]);
  for (size_t i = 1; i < in.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(in[i]);
    const auto it = table.find({ent, c});
    if (it != table.end()) {
      ent = it->second;
      continue;
    }
    put(ent);
    if (free_ent < (1L << maxbits)) {
      table[{ent, c}] = free_ent++;
      if (free_ent > (1L << nbits)) {
        end_group();
        ++nbits;
      }
    } else {
      put(256);
      end_group();
      nbits = 9;
      free_ent = 257;
      table.clear();
    }
    ent = c;
  }
  put(ent);
  return std::string("\x1f\x9d") + static_cast<char>(0x80 | maxbits) + bytes;
}

// A FITS header of the given cards, END and blanks to the end of its last block.
inline std::string fits_header(const std::vector<std::string>& cards) {
  std::string s;
  for (const std::string& c : cards) s += c + std::string(80 - c.size(), ' ');
  s += "END" + std::string(77, ' ');
  s.append((2880 - s.size() % 2880) % 2880, ' ');
  return s;
}

// The header of a primary image of nx x ny single-precision pixels.
inline std::string fits_image_header(long long nx, long long ny) {
  auto card = [](const char* key, long long v) {
    char c[81];
    std::snprintf(c, sizeof c, "%-8s= %20lld", key, v);
    return std::string(c);
  };
  return fits_header({"SIMPLE  =                    T", card("BITPIX", -32), card("NAXIS", 2), card("NAXIS1", nx),
                      card("NAXIS2", ny)});
}
