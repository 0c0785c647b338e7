// GridFS through the driver's bucket API: upload, find, download and delete of
// a file of several chunks.
#include "testing/mongo/test_util.h"

namespace zerra::testing::mongo_test {
namespace {

using ::testing::HasSubstr;

class GridFs : public MongoTest {};

TEST_F(GridFs, UploadFindDownloadAndDeleteAFileOfSeveralChunks) {
  mongoc_database_t* db = mongoc_client_get_database(client_.get(), "files");
  // With 1000-byte chunks the 4500 bytes below make five chunks, the last one holding 500; the
  // count further down relies on this.
  Bson opts(R"({"chunkSizeBytes": 1000})");
  bson_error_t err;
  mongoc_gridfs_bucket_t* bucket = mongoc_gridfs_bucket_new(db, opts.get(), nullptr, &err);
  ASSERT_NE(bucket, nullptr) << err.message;

  std::string data;
  // The alphabet repeats every 26 bytes, which does not divide 1000, so the five chunks start with
  // different letters (a, m, y, k, w) and a swapped chunk would show in the final comparison.
  for (int i = 0; i < 4500; ++i) data += static_cast<char>('a' + i % 26);
  Bson upload_opts(R"({"metadata": {"kind": "report", "n": 1}})");
  mongoc_stream_t* up =
      mongoc_gridfs_bucket_open_upload_stream(bucket, "report.txt", upload_opts.get(), nullptr, &err);
  ASSERT_NE(up, nullptr) << err.message;
  // Written in uneven pieces so that chunks are assembled across writes.
  for (size_t off = 0; off < data.size(); off += 700) {
    // Six writes of 700 bytes leave 300 for the seventh. The second write covers bytes 700 to 1399
    // and so crosses the first chunk boundary.
    size_t n = std::min<size_t>(700, data.size() - off);
    ASSERT_EQ(mongoc_stream_write(up, data.data() + off, n, 0), static_cast<ssize_t>(n));
  }
  // Closing stores the part-filled last chunk and the file's own document, so it has to come
  // before the lookups below.
  ASSERT_EQ(mongoc_stream_close(up), 0);
  // The error is read from the stream itself, so this has to precede the destroy.
  ASSERT_FALSE(mongoc_gridfs_bucket_stream_error(up, &err)) << err.message;
  mongoc_stream_destroy(up);

  // The driver created its indexes, and the chunks are there.
  std::string reply;
  ASSERT_EQ(Command("files", R"({"listIndexes": "fs.chunks", "cursor": {}})", &reply), "");
  EXPECT_THAT(
      reply, HasSubstr(R"("key" : { "files_id" : 1, "n" : 1 }, "name" : "files_id_1_n_1", "unique" : true)"));
  CollPtr chunks(mongoc_client_get_collection(client_.get(), "files", "fs.chunks"));
  Bson all("{}");
  EXPECT_EQ(mongoc_collection_count_documents(chunks.get(), all.get(), nullptr, nullptr, nullptr, &err), 5);

  Bson filter(R"({"metadata.kind": "report"})");
  mongoc_cursor_t* cur = mongoc_gridfs_bucket_find(bucket, filter.get(), nullptr);
  const bson_t* file;
  ASSERT_TRUE(mongoc_cursor_next(cur, &file));
  bson_iter_t it;
  ASSERT_TRUE(bson_iter_init_find(&it, file, "length"));
  EXPECT_EQ(bson_iter_as_int64(&it), 4500);
  ASSERT_TRUE(bson_iter_init_find(&it, file, "filename"));
  EXPECT_STREQ(bson_iter_utf8(&it, nullptr), "report.txt");
  ASSERT_TRUE(bson_iter_init_find(&it, file, "_id"));
  bson_value_t id;
  // The iterator points into a document that belongs to the cursor and is gone after the next
  // step. The deep copy keeps the id usable for the download and delete, and is released at the
  // end.
  bson_value_copy(bson_iter_value(&it), &id);
  EXPECT_FALSE(mongoc_cursor_next(cur, &file));
  mongoc_cursor_destroy(cur);

  mongoc_stream_t* down = mongoc_gridfs_bucket_open_download_stream(bucket, &id, &err);
  ASSERT_NE(down, nullptr) << err.message;
  std::string got;
  // 333 does not divide 1000, so reads do not line up with the chunks and some have to join two of
  // them.
  char buf[333];
  ssize_t n;
  while ((n = mongoc_stream_read(down, buf, sizeof buf, 1, 0)) > 0) got.append(buf, static_cast<size_t>(n));
  mongoc_stream_destroy(down);
  EXPECT_EQ(got.size(), data.size());
  // A plain boolean check keeps two 4500-character strings out of the failure output; the size
  // check above already tells a short read from wrong content.
  EXPECT_TRUE(got == data);

  ASSERT_TRUE(mongoc_gridfs_bucket_delete_by_id(bucket, &id, &err)) << err.message;
  // Deleting by id has to remove the chunks as well as the file's document, and opening the id
  // again has to fail.
  EXPECT_EQ(mongoc_collection_count_documents(chunks.get(), all.get(), nullptr, nullptr, nullptr, &err), 0);
  EXPECT_FALSE(mongoc_gridfs_bucket_open_download_stream(bucket, &id, &err));
  bson_value_destroy(&id);
  mongoc_gridfs_bucket_destroy(bucket);
  mongoc_database_destroy(db);
}

}  // namespace
}  // namespace zerra::testing::mongo_test
