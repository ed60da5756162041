// The framework's built-in English message bundle.
#include "quarnrt/l10n/message_factory.h"

namespace quarn::l10n {

// Gives the text that DefaultMessageFormatter feeds to AddBundle, so it must follow the bundle
// syntax: one message per line, key and text split at the first equals sign, lines starting with #
// skipped. A line with no text or no key stops the load there. The messages above it stay, those
// below are absent, and their ids then render as the unknown-id text.
std::string_view RuntimeCatalogText() {
  // The order of the lines does not matter, as the catalog sorts them by key; if a key occurs
  // twice, the later line counts. Blanks around key and text are trimmed, so extra spaces after an
  // equals sign do not reach the message. Names in braces must equal the parameter names callers
  // pass, letter for letter: {errMsg} is not filled by a parameter called err. Quotes around a
  // placeholder are plain text and stay in the result. Being a raw string, it needs no escapes,
  // and a backslash would be taken as it stands.
  static constexpr std::string_view kText = R"BUNDLE(# Quarn runtime messages
quarn.authentication.metadata.required = AuthenticationFilter has no authentication metadata for this method.
quarn.bindings.error.internal = Internal server error occurred: {err}
quarn.bindings.stub.rest_metadata.type.mismatch = Connection metadata type invalid
quarn.bindings.stub.rest_metadata.unavailable = REST metadata not available for invocation
quarn.bindings.typeconverter.blob.base64.decode.error = Error in base64 decoding '{errMsg}'
quarn.bindings.typeconverter.datetime.invalid = Error parsing datetime object '{dateTime}' to '{quarnFormat}' format: '{errorMessage}'
quarn.bindings.typeconverter.dict.key.invalid = Invalid value for key
quarn.bindings.typeconverter.dict.value.invalid = Invalid value for key '{key}'
quarn.bindings.typeconverter.invalid.type = Unexpected binding type '{bindingType}'
quarn.bindings.typeconverter.list.entry.invalid = The value at index '{index}' of the list is invalid
quarn.bindings.typeconverter.nil.type = Binding type cannot be nil
quarn.bindings.typeconverter.set.invalid = Invalid element in set
quarn.bindings.typeconverter.struct.field.invalid = Invalid field '{fieldName}' in structure '{structName}'
quarn.bindings.typeconverter.struct.field.missing = Field '{fieldName}' missing from structure '{structName}'
quarn.bindings.typeconverter.unexpected.runtime.value = Expected a value of type '{expectedType}', but received a value of type '{actualType}'
quarn.bindings.typeconverter.uri.invalid = Error parsing URI value '{uriValue}': '{errorMessage}'
quarn.bindings.typeconverter.value.nil = Value of element cannot be nil
quarn.data.invalid.json.number = Number is neither a 64-bit integer nor a 64-bit floating-point number
quarn.data.list.invalid.entry = The value '{value}' at index '{index}' in the list is invalid
quarn.data.nesting.too.deep = Data value nested deeper than {limit} levels
quarn.data.opaque.definition.null.value = Expected non-nil value got nil value
quarn.data.serializers.json.marshall.error = Error converting the object to byte stream: '{errorMessage}'
quarn.data.serializers.rest.datavalue.error = Error serializing DataValue of type '{type}'
quarn.data.serializers.rest.deserialize.json_error = Error deserializing JSON response: {error}
quarn.data.serializers.rest.deserialize.not_a_json = content type is not application/json it is {contentType} instead
quarn.data.serializers.rest.formurl.field.error = FormUrl encoding failed for Field '{field}', Error: '{msg}'
quarn.data.serializers.rest.invalidPropertyType = Invalid type for '{propKey}', expected type string, actual type is {propType}
quarn.data.serializers.rest.metadata.value.nil = Rest metadata cannot be nil
quarn.data.serializers.rest.nested.invalid.args = Parameter {param} doesnot have valid binding to be returned.
quarn.data.serializers.rest.nilSecurityContext = SecurityContext should not be nil
quarn.data.serializers.rest.unhandled.datavalue.formurl = Error in encoding Datavalue to FormUrl type, Unhandled DataValue type detected '{datavalue}'
quarn.data.serializers.rest.unsupported_data_value = Data value of type '{type}' is not supported to be serialized as part of REST request URL
quarn.data.serializers.unsupported.json.type = Could not determine appropriate DataValue for json type '{jsonType}'
quarn.data.structref.not.resolved = Structure reference of type '{referenceType}' is not resolved
quarn.data.structref.structure.not.defined = Cannot resolve structure reference, because structure '{referenceType}' is not defined
quarn.data.structure.dynamic.invalid = Expected valid fields of structure '{structName}'
quarn.data.structure.field.invalid = Invalid field '{fieldName}' in structure '{structName}'
quarn.data.structure.field.missing = Field '{fieldName}' missing from structure '{structName}'
quarn.data.structure.name.mismatch = Name mismatch for structure. Expected '{expectedName}', but got '{actualName}'
quarn.data.structure.union.extra = Structure '{structName}' has a union with a field '{fieldName}' not required for this case
quarn.data.structure.union.missing = Structure '{structName}' has a union that is missing a required field '{fieldName}' for this case
quarn.data.validate.mismatch = Type mismatch - expected an object of type '{expectedType}', but got '{actualType}'
quarn.introspection.operation.not_found = Operation '{operationName}' is not found in service '{serviceName}'
quarn.introspection.service.not_found = Service '{serviceName}' not found
quarn.method.input.invalid = Invalid input to method '{methodId}'
quarn.method.input.invalid.definition = Invalid input definition to method '{methodId}'
quarn.method.input.invalid.interface = Invalid interface '{serviceId}'
quarn.method.input.invalid.method = Invalid method '{methodId}'
quarn.method.status.errors.invalid = Invalid error '{errorName}' reported from method '{methodName}'
quarn.protocol.client.request.error = Error completing client request '{errMsg}'
quarn.protocol.client.response.error = Error handling server response: {errMsg}
quarn.protocol.client.response.error.invalidFrame = Invalid frame received
quarn.protocol.client.response.error.invalidResponse = Invalid response received
quarn.protocol.client.response.error.missingContentType = Missing Content-Type header in response. Quarn does not how to interpret returned response.
quarn.protocol.client.response.error.unknownContentType = Unknown content type: 
quarn.protocol.server.response.mono_type_not_acceptable = Request is not acceptable. This API produces mono response and the client has indicated it can only process stream responses.
quarn.protocol.server.response.non_task_not_acceptable = Request not acceptable. API expects task request, however synchronous request was initiated by client.
quarn.protocol.server.response.stream_type_not_acceptable = Request is not acceptable. This API produces stream response and the client has indicated it can only process mono responses.
quarn.protocol.server.rest.error.not_supported = Http status '{errorName}' not supported
quarn.protocol.server.rest.http_not_found = Not found.
quarn.protocol.server.rest.invalid_json_content = Invalid json content found: {errMsg}.
quarn.protocol.server.rest.param.body.unexpected = Invalid request body value. Expected data type '{required}' but got '{type}'
quarn.protocol.server.rest.param.body_parse_error = Error when parsing request body, '{errMsg}'
quarn.protocol.server.rest.param.bodyfield_parse_invalid = Body Field data is not of type Map
quarn.protocol.server.rest.param.invalid_argument =  Request process params failure: {msg}
quarn.protocol.server.rest.param.invalid_type = Invalid value for request parameter '{paramName}'. Expected a value of type '{expectedType}', but parsing failed because of '{errMsg}'
quarn.protocol.server.rest.param.invalid_value = Parsing failed because of '{errMsg}'
quarn.protocol.server.rest.param.name_type_map_not_found = '{paramName}' is not found in parameter name to type map
quarn.protocol.server.rest.param.unsupport_type = Request parameter data type '{dataType}' not supported
quarn.protocol.server.rest.response.body_parse_error = Error when parsing response body
quarn.protocol.server.rest.response.error_not_structure = Response error is not a structure type
quarn.protocol.server.rest.response.invalid = Response result is nil
quarn.protocol.server.rest.response.not_error = Response result is not an error type
quarn.protocol.server.rest.response.not_structure = Response result is not a structure type
quarn.protocol.server.rest.response.unsupport_type = Response data type '{dataType}' not supported for field '{fieldName}'
quarn.protocol.server.rest.unsupported_media_type = Unsupported media type.
quarn.protocol.server.rest.unsupported_property = Unsupported property with name: {arg}.
quarn.security.authentication.certificate.invalid = Unable to verify server certificate ({errMsg})
quarn.security.authentication.invalid = Unable to authenticate user
quarn.security.authentication.scheme = Expected one of the following schemes {allowedSchemes}, but got {providedScheme}
quarn.security.authentication.scheme.invalid = Authentication scheme '{scheme}' is invalid
quarn.security.authorization.invalid = Unable to authorize user
quarn.security.rest.context.error = Security context creation failed, Failure: {err}
quarn.security.sso.bearertoken.invalid = Invalid bearer token provided.
quarn.security.sso.digest.invalid = Invalid digest.
quarn.security.sso.hash.invalid = Invalid hash algorithm.
quarn.security.sso.pubkey.invalid = Invalid public key.
quarn.security.sso.pvtkey.invalid = Invalid private key.
quarn.security.sso.samltoken.invalid = Invalid saml token.
quarn.security.sso.signature.algorithm.invalid = Invalid signature algorithm.
quarn.security.sso.signature.invalid = Invalid signature.
quarn.server.timedout = Request Timed out: {errMsg}
quarn.server.unavailable = Service not available: {errMsg}
quarn.task.not_found = Task with id %s not found
)BUNDLE";
  // The array behind the view is a string literal, so the view stays valid for the whole run and
  // callers need not copy it for lifetime reasons. The text ends with a newline, which AddBundle
  // sees as one last empty line and skips.
  return kText;
}

}  // namespace quarn::l10n
