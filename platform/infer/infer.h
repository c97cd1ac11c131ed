/* Inference service: runs neural-network models on tensors that live in the
 * caller's files.
 *
 * A model is loaded from an open, read-only file descriptor. Its input and
 * output tensors are described by the model; the caller binds each tensor to
 * a file descriptor (typically an unlinked, memory-mapped temporary file),
 * prepares one job request, and runs it as often as it likes. A job reads
 * every input from its descriptor and writes every output into its
 * descriptor, from the tensor's offset (0 unless set) and independently of
 * the descriptor's file position; when inferRunJob returns true the results
 * are visible in the caller's mappings. The region of a bound file from the
 * tensor's offset to the end of the file must hold exactly the tensor's
 * bytes, otherwise the job is refused with INFER_ERROR_INVALID_FD.
 *
 * On this host the model files are TorchScript archives carrying a tensor
 * description (docs/models.md); a file that is damaged, truncated, not such
 * an archive, or whose model does not produce the tensors it declares is
 * refused by inferLoadModel with INFER_ERROR_LOAD_MODEL or
 * INFER_ERROR_MODEL_OUTPUT.
 *
 * Every call that can fail takes an inferError **error (may be NULL). On
 * failure *error receives a newly allocated error, which the caller releases
 * with inferClearError; *error must be NULL on entry. The calls are safe to
 * make from one thread at a time; they block until done.
 *
 * Typical use:
 *
 *   inferConnection *conn = NULL;
 *   inferError *error = NULL;
 *   if (!inferConnect(&conn, &error)) { log(error->msg); inferClearError(&error); ... }
 *   int fd = open(path, O_RDONLY);
 *   inferModel *model = inferLoadModel(conn, fd, INFER_CHIP_TFLITE_NPU,
 *                                      INFER_ACCESS_PUBLIC, path, NULL, &error);
 *   size_t nIn = 0, nOut = 0;
 *   inferTensor **in = inferCreateModelInputs(model, &nIn, &error);
 *   inferTensor **out = inferCreateModelOutputs(model, &nOut, &error);
 *   const inferTensorDims *dims = inferGetTensorDims(in[0], &error);
 *   // dims->dims[0..dims->len-1], e.g. 1 x height x width x 3
 *   float scale; int32_t zeroPoint;                // uint8 q means (q - zeroPoint) * scale
 *   inferGetTensorQuantization(out[0], &scale, &zeroPoint, &error);
 *   inferSetTensorFd(in[0], inputFd, &error);     // and each output
 *   inferJobRequest *job = inferCreateJobRequest(model, in, nIn, out, nOut,
 *                                                NULL, &error);
 *   inferRunJob(conn, job, &error);                // once per picture
 *   ...
 *   inferDestroyJobRequest(&job);
 *   inferDestroyTensors(&in, nIn);
 *   inferDestroyTensors(&out, nOut);
 *   inferDeleteModel(conn, model, &error);
 *   inferDestroyModel(&model);
 *   inferDisconnect(&conn, &error);
 *
 * Tensor arrays hold one extra NULL entry after the last tensor.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "platform/infer/infer_chip.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The versioned entry points of the library. */
#define inferLoadModel inferLoadModel_API_VERSION_2
#define inferRunJob inferRunJob_API_VERSION_2
#define inferDestroyTensors inferDestroyTensors_API_VERSION_1

typedef struct inferConnection inferConnection;
typedef struct inferModel inferModel;
typedef struct inferTensor inferTensor;
typedef struct inferJobRequest inferJobRequest;
/* Optional key/value parameters of a model or job; none are defined, pass
 * NULL. */
typedef struct inferMap inferMap;

typedef enum {
  INFER_ERROR_NONE = 0,
  INFER_ERROR_INVALID_ARGUMENT = 1,  /* a NULL handle or an out-of-range value */
  INFER_ERROR_CONNECTION = 2,        /* the service cannot be reached or set up */
  INFER_ERROR_INVALID_CHIP = 3,      /* INFER_CHIP_INVALID or an unknown chip */
  INFER_ERROR_LOAD_MODEL = 4,        /* unreadable, truncated or not a model */
  INFER_ERROR_INVALID_FD = 5,        /* unbound descriptor or wrong file size */
  INFER_ERROR_JOB = 6,               /* a job that could not run to its end */
  INFER_ERROR_MODEL_OUTPUT = 7,      /* the model produced tensors unlike its description */
  INFER_ERROR_IO = 8,                /* reading or writing a tensor file failed */
  INFER_ERROR_UNKNOWN_MODEL = 9,     /* a model not loaded on this connection */
  INFER_ERROR_NOT_QUANTIZED = 10     /* a tensor whose values are not quantised */
} inferErrorCode;

typedef struct inferError {
  int code;        /* an inferErrorCode */
  const char *msg; /* what failed, in words */
} inferError;

typedef enum {
  INFER_ACCESS_INVALID = 0,
  INFER_ACCESS_PRIVATE = 1, /* only the loading connection sees the model */
  INFER_ACCESS_PUBLIC = 2   /* every connection may use the model */
} inferAccess;

typedef enum {
  INFER_TENSOR_DATA_TYPE_INVALID = 0,
  INFER_TENSOR_DATA_TYPE_UNSPECIFIED = 1,
  INFER_TENSOR_DATA_TYPE_BOOL = 2,
  INFER_TENSOR_DATA_TYPE_UINT8 = 3,
  INFER_TENSOR_DATA_TYPE_INT8 = 4,
  INFER_TENSOR_DATA_TYPE_UINT16 = 5,
  INFER_TENSOR_DATA_TYPE_INT16 = 6,
  INFER_TENSOR_DATA_TYPE_UINT32 = 7,
  INFER_TENSOR_DATA_TYPE_INT32 = 8,
  INFER_TENSOR_DATA_TYPE_UINT64 = 9,
  INFER_TENSOR_DATA_TYPE_INT64 = 10,
  INFER_TENSOR_DATA_TYPE_FLOAT16 = 11,
  INFER_TENSOR_DATA_TYPE_FLOAT32 = 12,
  INFER_TENSOR_DATA_TYPE_FLOAT64 = 13
} inferTensorDataType;

typedef enum {
  INFER_TENSOR_LAYOUT_INVALID = 0,
  INFER_TENSOR_LAYOUT_UNSPECIFIED = 1,
  INFER_TENSOR_LAYOUT_NHWC = 2,
  INFER_TENSOR_LAYOUT_NCHW = 3
} inferTensorLayout;

#define INFER_TENSOR_MAX_DIMS 12

typedef struct inferTensorDims {
  size_t dims[INFER_TENSOR_MAX_DIMS];
  size_t len; /* number of dimensions used */
} inferTensorDims;

/* Descriptor properties reported by inferGetTensorFdProps. */
#define INFER_FD_PROP_READWRITE 0x1u /* read with read/pread, written with write/pwrite */

/* Releases *error and sets it to NULL; NULL or *error NULL is fine. */
void inferClearError(inferError **error);

/* Opens a connection to the service. */
bool inferConnect(inferConnection **conn, inferError **error);
/* Closes a connection and sets *conn to NULL; models it loaded as
 * INFER_ACCESS_PRIVATE are deleted. */
bool inferDisconnect(inferConnection **conn, inferError **error);

/* Loads the model in the file fd (read from offset 0; the descriptor stays
 * the caller's). chip must not be INFER_CHIP_INVALID. name is used in
 * messages. params must be NULL. NULL with an error when the file is
 * missing, truncated or not a model, or the model does not produce the
 * tensors it declares. */
inferModel *inferLoadModel(inferConnection *conn, int fd, inferChip chip, inferAccess access,
                           const char *name, const inferMap *params, inferError **error);
/* Removes a model from the service; handles to it become unusable for new
 * jobs. */
bool inferDeleteModel(inferConnection *conn, inferModel *model, inferError **error);
/* Releases the caller's model handle and sets *model to NULL. */
void inferDestroyModel(inferModel **model);

/* New tensor arrays describing the model's inputs or outputs, in the
 * model's order; *numTensors receives the count. */
inferTensor **inferCreateModelInputs(const inferModel *model, size_t *numTensors, inferError **error);
inferTensor **inferCreateModelOutputs(const inferModel *model, size_t *numTensors, inferError **error);
/* Releases an array made by the two calls above and sets *tensors to NULL.
 * Descriptors bound to the tensors stay open (they are the caller's). */
void inferDestroyTensors(inferTensor ***tensors, size_t numTensors);

/* Tensor descriptions; the returned pointers live as long as the tensor. */
const inferTensorDims *inferGetTensorDims(const inferTensor *tensor, inferError **error);
inferTensorDataType inferGetTensorDataType(const inferTensor *tensor, inferError **error);
inferTensorLayout inferGetTensorLayout(const inferTensor *tensor, inferError **error);
const char *inferGetTensorName(const inferTensor *tensor, inferError **error);
/* Bytes of the whole tensor (product of the dimensions times the element
 * size). */
bool inferGetTensorByteSize(const inferTensor *tensor, size_t *byteSize, inferError **error);
/* The quantisation the model declares for a tensor of integers: a stored
 * value q stands for the real value (q - *zeroPoint) * *scale, the scale
 * finite and above 0, the zero point a value of the element type. False
 * with INFER_ERROR_NOT_QUANTIZED when the model declares none for the
 * tensor (its values are meant as they are, as for pixels or floats). */
bool inferGetTensorQuantization(const inferTensor *tensor, float *scale, int32_t *zeroPoint, inferError **error);

/* Binds a tensor to a descriptor. The descriptor stays the caller's and
 * must stay open while jobs use the tensor. */
bool inferSetTensorFd(inferTensor *tensor, int fd, inferError **error);
/* The bound descriptor, or -1 (with an error) when none is bound. */
int inferGetTensorFd(const inferTensor *tensor, inferError **error);
bool inferSetTensorFdOffset(inferTensor *tensor, int64_t offset, inferError **error);
/* The tensor's offset in its file; -1 with an error on failure. */
int64_t inferGetTensorFdOffset(const inferTensor *tensor, inferError **error);
/* Bytes of the bound file from the tensor's offset to its end. */
bool inferGetTensorFdSize(const inferTensor *tensor, size_t *size, inferError **error);
bool inferGetTensorFdProps(const inferTensor *tensor, uint32_t *props, inferError **error);

/* Prepares a job for model with these tensors, which must be the model's
 * inputs and outputs in its order, each bound to a descriptor of the right
 * size. The tensors' bindings are copied: later inferSetTensorFd calls do
 * not change the job. params must be NULL. */
inferJobRequest *inferCreateJobRequest(const inferModel *model, inferTensor **inputs, size_t numInputs,
                                       inferTensor **outputs, size_t numOutputs, const inferMap *params,
                                       inferError **error);
/* Releases a job request and sets *job to NULL. */
void inferDestroyJobRequest(inferJobRequest **job);

/* Runs the job: reads the inputs, runs the model, writes all outputs. Blocks
 * until the outputs are in their files. */
bool inferRunJob(inferConnection *conn, const inferJobRequest *job, inferError **error);

#ifdef __cplusplus
}
#endif
