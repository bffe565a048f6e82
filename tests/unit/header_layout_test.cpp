// Layout of the public header: base type sizes, the packed structures with
// every field offset (as C++ and, through header_c_check.c, as C sees them),
// status codes against the token family's status table, and the identifiers
// that must stay distinct.
#include <skf/skf.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "header_layout_list.h"

extern "C" {
extern const skf_layout_entry skf_c_layout[];
extern const size_t skf_c_layout_count;
}

namespace {

#define SKF_CXX_SIZE(type, expected) {"sizeof(" #type ")", sizeof(type), size_t(expected)},
#define SKF_CXX_OFFSET(type, member, expected) \
  {"offsetof(" #type ", " #member ")", offsetof(type, member), size_t(expected)},
#define SKF_CXX_UNSIGNED(type, expected) \
  {"unsignedness of " #type, size_t(std::is_unsigned_v<type>), size_t(expected)},

const std::vector<skf_layout_entry> cxx_layout = {
    SKF_LAYOUT_SIZES(SKF_CXX_SIZE) SKF_LAYOUT_OFFSETS(SKF_CXX_OFFSET)
        SKF_LAYOUT_UNSIGNEDNESS(SKF_CXX_UNSIGNED)};

TEST(HeaderLayout, CxxMatchesPublishedLayout) {
  ASSERT_GT(cxx_layout.size(), 80u);
  for (const auto& e : cxx_layout) EXPECT_EQ(e.actual, e.expected) << e.what;
}

TEST(HeaderLayout, CMatchesPublishedLayout) {
  // Same list, measured by the C compiler.
  ASSERT_EQ(skf_c_layout_count, cxx_layout.size());
  for (size_t i = 0; i < skf_c_layout_count; ++i) {
    const auto& e = skf_c_layout[i];
    EXPECT_STREQ(e.what, cxx_layout[i].what);
    EXPECT_EQ(e.actual, e.expected) << e.what << " (C)";
  }
}

TEST(HeaderLayout, StructuresAreCopyableBytes) {
  // The library fills these with memcpy from token replies and hands them
  // back by value; they must be plain data with byte alignment.
  EXPECT_TRUE(std::is_trivially_copyable_v<DEVINFO>);
  EXPECT_TRUE(std::is_standard_layout_v<ENVELOPEDKEYBLOB>);
  EXPECT_TRUE(std::is_trivially_copyable_v<BLOCKCIPHERPARAM>);
  EXPECT_EQ(alignof(DEVINFO), 1u);
  EXPECT_EQ(alignof(RSAPRIVATEKEYBLOB), 1u);
  EXPECT_EQ(alignof(ECCCIPHERBLOB), 1u);
  EXPECT_EQ(alignof(ENVELOPEDKEYBLOB), 1u);

  // An array of blobs has no gaps either, so a caller can lay them out end
  // to end as the token does.
  ECCPUBLICKEYBLOB pair[2];
  EXPECT_EQ(reinterpret_cast<const unsigned char*>(&pair[1]) -
                reinterpret_cast<const unsigned char*>(&pair[0]),
            132);
}

TEST(HeaderLayout, DevinfoFieldsSitWhereTheReplyCopyPutsThem) {
  // A DEVINFO written byte by byte at the published offsets reads back
  // through the field names, including the unaligned 32-bit fields.
  DEVINFO info;
  unsigned char* raw = reinterpret_cast<unsigned char*>(&info);
  std::memset(raw, 0, sizeof info);
  raw[0] = 2;
  raw[1] = 1;
  std::memcpy(raw + 2, "maker", 5);
  std::memcpy(raw + 130, "label", 5);
  const uint32_t sym = 0x00000402, free_space = 0x00012345, max_buf = 992;
  std::memcpy(raw + 198, &sym, 4);
  std::memcpy(raw + 218, &free_space, 4);
  std::memcpy(raw + 226, &max_buf, 4);
  raw[293] = 0xA5;

  // Packed 32-bit fields may be unaligned: they are read by value, never
  // through a reference or pointer (EXPECT_EQ takes references).
  const ULONG got_sym = info.AlgSymCap, got_free = info.FreeSpace, got_max = info.MaxBufferSize;
  const BYTE major = info.Version.major, minor = info.Version.minor, last = info.Reserved[63];
  EXPECT_EQ(major, 2);
  EXPECT_EQ(minor, 1);
  EXPECT_STREQ(info.Manufacturer, "maker");
  EXPECT_STREQ(info.Label, "label");
  EXPECT_EQ(got_sym, 0x402u);
  EXPECT_EQ(got_free, 0x12345u);
  EXPECT_EQ(got_max, 992u);
  EXPECT_EQ(last, 0xA5);
}

TEST(HeaderLayout, FixedWidthFieldSizes) {
  EXPECT_EQ(sizeof(RSAPUBLICKEYBLOB::Modulus), size_t(MAX_RSA_MODULUS_LEN));
  EXPECT_EQ(sizeof(RSAPUBLICKEYBLOB::PublicExponent), size_t(MAX_RSA_EXPONENT_LEN));
  EXPECT_EQ(sizeof(RSAPRIVATEKEYBLOB::Prime1), size_t(MAX_RSA_MODULUS_LEN / 2));
  EXPECT_EQ(sizeof(ECCPUBLICKEYBLOB::XCoordinate), size_t(ECC_MAX_XCOORDINATE_BITS_LEN / 8));
  EXPECT_EQ(sizeof(ECCPRIVATEKEYBLOB::PrivateKey), size_t(ECC_MAX_MODULUS_BITS_LEN / 8));
  EXPECT_EQ(sizeof(BLOCKCIPHERPARAM::IV), size_t(MAX_IV_LEN));
  EXPECT_EQ(sizeof(FILEATTRIBUTE::FileName), size_t(MAX_FILE_NAME_SIZE));
  EXPECT_EQ(sizeof(ECCCIPHERBLOB::HASH), 32u);
}

// Every status code the library returns, with the value of the token
// family's status table.
struct named_code {
  const char* name;
  ULONG value;
  ULONG expected;
};

#define CODE(name, expected) {#name, name, expected}

const named_code status_table[] = {
    CODE(SAR_OK, 0x00000000),
    CODE(SAR_FAIL, 0x0A000001),
    CODE(SAR_UNKNOWNERR, 0x0A000002),
    CODE(SAR_INVALIDHANDLEERR, 0x0A000005),
    CODE(SAR_INVALIDPARAMERR, 0x0A000006),
    CODE(SAR_NAMELENERR, 0x0A000009),
    CODE(SAR_MODULUSLENERR, 0x0A00000B),
    CODE(SAR_INDATALENERR, 0x0A000010),
    CODE(SAR_INDATAERR, 0x0A000011),
    CODE(SAR_HASHNOTEQUALERR, 0x0A00001A),
    CODE(SAR_KEYNOTFOUNTERR, 0x0A00001B),
    CODE(SAR_CERTNOTFOUNTERR, 0x0A00001C),
    CODE(SAR_BUFFER_TOO_SMALL, 0x0A000020),
    CODE(SAR_NOT_EVENTERR, 0x0A000022),
    CODE(SAR_DEVICE_REMOVED, 0x0A000023),
    CODE(SAR_PIN_INCORRECT, 0x0A000024),
    CODE(SAR_PIN_LOCKED, 0x0A000025),
    CODE(SAR_APPLICATION_EXISTS, 0x0A00002C),
    CODE(SAR_USER_NOT_LOGGED_IN, 0x0A00002D),
    CODE(SAR_APPLICATION_NOT_EXISTS, 0x0A00002E),
    CODE(SAR_FILE_ALREADY_EXIST, 0x0A00002F),
    CODE(SAR_NO_ROOM, 0x0A000030),
    CODE(SAR_FILE_NOT_EXIST, 0x0A000031),
    CODE(SKF_SAR_LOGIN_REQUIRED, 0x0B000033),
    CODE(SKF_SAR_WRONG_P1P2, 0x0B000034),
    CODE(SKF_SAR_SW_6A91_6A94, 0x0B000035),
    CODE(SKF_SAR_SW_6E02, 0x0B000036),
    CODE(SKF_SAR_SW_6A9A, 0x0B000038),
    CODE(SKF_SAR_PENDING, 0x0B000039),
    CODE(SKF_SAR_CANCELLED, 0x0B000040),
    CODE(SKF_SAR_SW_6F09, 0x0C000001),
    CODE(SKF_SAR_SW_6F0A, 0x0C000002),
    CODE(SKF_SAR_SW_6F0B, 0x0C000003),
    CODE(SKF_SAR_ESEAL_INVALID_APPLICATION, 0xE0500006),
    CODE(SKF_SAR_ESEAL_BUFFER_TOO_SMALL, 0xE050000A),
    CODE(SKF_SAR_COMMAND_NOT_ENCODABLE, 0x00008001),
    CODE(SKF_SAR_SEND_FAILED, 0x00008003),
    CODE(SKF_SAR_RECEIVE_FAILED, 0x00008004),
    CODE(SKF_SAR_SHORT_REPLY, 0x00008005),
};

// Codes of the standard that the library does not produce itself; listed
// only so that the uniqueness check covers them.
const ULONG other_standard_codes[] = {
    SAR_NOTSUPPORTYETERR, SAR_FILEERR, SAR_READFILEERR, SAR_WRITEFILEERR,
    SAR_KEYUSAGEERR, SAR_NOTINITIALIZEERR, SAR_OBJERR, SAR_MEMORYERR,
    SAR_TIMEOUTERR, SAR_GENRANDERR, SAR_HASHOBJERR, SAR_HASHERR,
    SAR_GENRSAKEYERR, SAR_RSAMODULUSLENERR, SAR_CSPIMPRTPUBKEYERR, SAR_RSAENCERR,
    SAR_RSADECERR, SAR_NOTEXPORTERR, SAR_DECRYPTPADERR, SAR_MACLENERR,
    SAR_KEYINFOTYPEERR, SAR_PIN_INVALID, SAR_PIN_LEN_RANGE, SAR_USER_ALREADY_LOGGED_IN,
    SAR_USER_PIN_NOT_INITIALIZED, SAR_USER_TYPE_INVALID, SAR_APPLICATION_NAME_INVALID,
    SAR_REACH_MAX_CONTAINER_COUNT,
};

TEST(HeaderConstants, StatusCodesHaveTheTableValues) {
  for (const auto& c : status_table) EXPECT_EQ(c.value, c.expected) << c.name;
}

TEST(HeaderConstants, StatusCodesAreDistinct) {
  std::set<ULONG> seen;
  for (const auto& c : status_table) EXPECT_TRUE(seen.insert(c.value).second) << c.name;
  for (ULONG v : other_standard_codes) EXPECT_TRUE(seen.insert(v).second) << std::hex << v;
  // The standard codes are the consecutive range 0x0A000001..0x0A000032.
  size_t standard = 0;
  for (ULONG v : seen) {
    if (v >= 0x0A000001 && v <= 0x0A000032) ++standard;
  }
  EXPECT_EQ(standard, 0x32u);
}

TEST(HeaderConstants, StandardAlgorithmIdentifiers) {
  const named_code ids[] = {
      CODE(SGD_SM1_ECB, 0x00000101), CODE(SGD_SSF33_CBC, 0x00000202),
      CODE(SGD_SM4_ECB, 0x00000401), CODE(SGD_SM4_CBC, 0x00000402),
      CODE(SGD_SM4_CFB, 0x00000404), CODE(SGD_SM4_OFB, 0x00000408),
      CODE(SGD_SM4_MAC, 0x00000410), CODE(SGD_RSA, 0x00010000),
      CODE(SGD_SM2_1, 0x00020100),   CODE(SGD_SM2_2, 0x00020200),
      CODE(SGD_SM2_3, 0x00020400),   CODE(SGD_SM3, 1),
      CODE(SGD_SHA1, 2),             CODE(SGD_SHA256, 4),
  };
  for (const auto& c : ids) EXPECT_EQ(c.value, c.expected) << c.name;
}

TEST(HeaderConstants, SymmetricIdentifiersAreDistinctAndCarryTheirMode) {
  // Caller-side symmetric identifiers: one name per value, and the low bits
  // give the mode (1 ECB, 2 CBC, 4 CFB, 8 OFB, 0x10 MAC). The two short
  // triple-DES names are the only aliases of another name's algorithm, not of
  // its value.
  struct alg {
    const char* name;
    ULONG value;
    ULONG mode;
  };
#define ALG(name, mode) {#name, name, mode}
  const alg algs[] = {
      ALG(SGD_SM1_ECB, 1),           ALG(SGD_SM1_CBC, 2),          ALG(SGD_SM1_CFB, 4),
      ALG(SGD_SM1_OFB, 8),           ALG(SGD_SM1_MAC, 0x10),       ALG(SGD_SSF33_ECB, 1),
      ALG(SGD_SSF33_CBC, 2),         ALG(SGD_SSF33_CFB, 4),        ALG(SGD_SSF33_OFB, 8),
      ALG(SGD_SSF33_MAC, 0x10),      ALG(SGD_SM4_ECB, 1),          ALG(SGD_SM4_CBC, 2),
      ALG(SGD_SM4_CFB, 4),           ALG(SGD_SM4_OFB, 8),          ALG(SGD_SM4_MAC, 0x10),
      ALG(SKF_ALG_DES3_ECB, 1),      ALG(SKF_ALG_DES3_CBC, 2),     ALG(SKF_ALG_DES_ECB, 1),
      ALG(SKF_ALG_DES_CBC, 2),       ALG(SKF_ALG_DES3_2KEY_ECB, 1), ALG(SKF_ALG_DES3_2KEY_CBC, 2),
      ALG(SKF_ALG_DES3_3KEY_ECB, 1), ALG(SKF_ALG_DES3_3KEY_CBC, 2), ALG(SKF_ALG_AES128_ECB, 1),
      ALG(SKF_ALG_AES128_CBC, 2),    ALG(SKF_ALG_AES192_ECB, 1),   ALG(SKF_ALG_AES192_CBC, 2),
      ALG(SKF_ALG_AES256_ECB, 1),    ALG(SKF_ALG_AES256_CBC, 2),
  };
  std::set<ULONG> seen;
  for (const auto& a : algs) {
    EXPECT_TRUE(seen.insert(a.value).second) << a.name;
    EXPECT_EQ(a.value & 0x1F, a.mode) << a.name;
  }
  // Values the token family's identifier map lists for the maker algorithms.
  EXPECT_EQ(ULONG(SKF_ALG_DES3_ECB), 0x00000001u);
  EXPECT_EQ(ULONG(SKF_ALG_DES3_3KEY_ECB), 0x00002001u);
  EXPECT_EQ(ULONG(SKF_ALG_DES_CBC), 0x00000802u);
  EXPECT_EQ(ULONG(SKF_ALG_DES3_2KEY_CBC), 0x00001002u);
  EXPECT_EQ(ULONG(SKF_ALG_AES128_ECB), 0x00004001u);
  EXPECT_EQ(ULONG(SKF_ALG_AES192_CBC), 0x00008002u);
  EXPECT_EQ(ULONG(SKF_ALG_AES256_ECB), 0x00010001u);
}

TEST(HeaderConstants, TokenAlgorithmIdentifiers) {
  const named_code ids[] = {
      CODE(SKF_TOKEN_ALG_AES128_ECB, 0x80000111),    CODE(SKF_TOKEN_ALG_AES128_CBC, 0x80000112),
      CODE(SKF_TOKEN_ALG_AES192_ECB, 0x80000121),    CODE(SKF_TOKEN_ALG_AES192_CBC, 0x80000122),
      CODE(SKF_TOKEN_ALG_AES256_ECB, 0x80000141),    CODE(SKF_TOKEN_ALG_AES256_CBC, 0x80000142),
      CODE(SKF_TOKEN_ALG_DES_ECB, 0x80000211),       CODE(SKF_TOKEN_ALG_DES_CBC, 0x80000212),
      CODE(SKF_TOKEN_ALG_DES3_2KEY_ECB, 0x80000221), CODE(SKF_TOKEN_ALG_DES3_2KEY_CBC, 0x80000222),
      CODE(SKF_TOKEN_ALG_DES3_3KEY_ECB, 0x80000241), CODE(SKF_TOKEN_ALG_DES3_3KEY_CBC, 0x80000242),
  };
  for (const auto& c : ids) EXPECT_EQ(c.value, c.expected) << c.name;
}

TEST(HeaderConstants, SmallConstants) {
  EXPECT_EQ(ADMIN_TYPE, 0);
  EXPECT_EQ(USER_TYPE, 1);
  EXPECT_EQ(TRUE, 1);
  EXPECT_EQ(FALSE, 0);
  EXPECT_EQ(DEV_ABSENT_STATE, 0);
  EXPECT_EQ(DEV_PRESENT_STATE, 1);
  EXPECT_EQ(DEV_UNKNOW_STATE, 2);
  EXPECT_EQ(SECURE_NEVER_ACCOUNT, 0x00);
  EXPECT_EQ(SECURE_ADM_ACCOUNT, 0x01);
  EXPECT_EQ(SECURE_USER_ACCOUNT, 0x10);
  EXPECT_EQ(SECURE_ADM_OR_USER_ACCOUNT, 0x11);
  EXPECT_EQ(SECURE_EVERYONE_ACCOUNT, 0xFF);
  EXPECT_EQ(VKF_APP_ATTR_SET_LOGGED_IN, 0x80002003u);
  EXPECT_EQ(VKF_APP_ATTR_CLEAR_LOGGED_IN, 0x80002004u);
}

// Signatures whose shape differs from the usual "ULONG f(handle, ...)":
// checked at compile time without referring to the definitions.
static_assert(std::is_same_v<decltype(SKF_IsVerifyPIN), BOOL SKF_API(HAPPLICATION, ULONG)>,
              "SKF_IsVerifyPIN returns a BOOL, not a status");
static_assert(std::is_same_v<decltype(SKF_EncryptInit), ULONG SKF_API(HANDLE, BLOCKCIPHERPARAM)>,
              "the cipher parameters are passed by value");
static_assert(std::is_same_v<decltype(SKF_DecryptInit), ULONG SKF_API(HANDLE, BLOCKCIPHERPARAM)>,
              "the cipher parameters are passed by value");
static_assert(std::is_same_v<decltype(SKF_MacInit),
                             ULONG SKF_API(HANDLE, BLOCKCIPHERPARAM*, HANDLE*)>,
              "the MAC parameters are passed by pointer");
static_assert(std::is_same_v<decltype(SKF_CancelWaitForDevEvent), ULONG SKF_API()>,
              "no arguments");
static_assert(std::is_same_v<decltype(SKF_GenRandom), ULONG SKF_API(DEVHANDLE, BYTE*, ULONG)>,
              "the example signature of the design notes");

}  // namespace
