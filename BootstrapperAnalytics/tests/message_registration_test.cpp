// This binary names no message class on purpose: the five schema files must be
// in the generated pool all the same, registered before main by the generated
// units that every binary linking the analytics library carries.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <string>

namespace {

// The serialised descriptor is what protoc embeds in the generated code; its
// length changes with any name, number, type, label, package or option.
TEST(MessageRegistration, FiveSchemaFilesRegisterUnderTheirBareNamesWithTheirExactDescriptors) {
    const struct {
        const char* file;
        const char* type;
        size_t descriptorLength;
    } kFiles[] = {
        {"session_generate.proto", "ZNTV.BI.SessionGenerate", 105},
        {"selfPatch.proto", "ZNTV.BI.BootstrapperSelfPatch", 150},
        {"installreport.proto", "ZNTV.BI.BootstrapperInstallReport", 201},
        {"bootstrappersession.proto", "ZNTV.BI.BootstrapperSession", 217},
        {"bootstrappererror.proto", "ZNTV.BI.BootstrapperError", 227},
    };
    const google::protobuf::DescriptorPool* pool = google::protobuf::DescriptorPool::generated_pool();
    for (const auto& f : kFiles) {
        const google::protobuf::FileDescriptor* file = pool->FindFileByName(f.file);
        ASSERT_NE(file, nullptr) << f.file;
        EXPECT_EQ(file->name(), f.file);
        EXPECT_EQ(file->package(), "ZNTV.BI") << f.file;
        EXPECT_EQ(file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO2) << f.file;
        ASSERT_EQ(file->message_type_count(), 1) << f.file;
        EXPECT_EQ(file->message_type(0)->full_name(), f.type) << f.file;
        EXPECT_EQ(pool->FindMessageTypeByName(f.type), file->message_type(0)) << f.file;

        google::protobuf::FileDescriptorProto proto;
        file->CopyTo(&proto);
        EXPECT_EQ(proto.ByteSizeLong(), f.descriptorLength) << f.file;
    }
    // A longer import root would have registered the files under longer names.
    EXPECT_EQ(pool->FindFileByName("BootstrapperAnalytics/Protocol/selfPatch.proto"), nullptr);
    EXPECT_EQ(pool->FindFileByName("selfpatch.proto"), nullptr);
}

}  // namespace
